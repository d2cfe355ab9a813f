#pragma once
#include <string>

#include "cli/uCliCommand.h"

// "plans add|set|delete|export": plan editing for servers without a desktop.
bool IsPlansEditVerb(const std::string& verb);
int CmdPlansEdit(TCliContext& ctx);
