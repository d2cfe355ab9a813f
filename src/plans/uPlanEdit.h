#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/uJson.h"
#include "plans/uBackupPlans.h"

// Plan editing without the desktop: plans written as plain JSON with the plan file's keys, or
// single fields given as text. Input goes through the checks and repairs of the desktop's plans
// tab plus checks of the schedule fields; every problem is an Exception with a Turkish message,
// and nothing is half applied.

// The longest text (in characters) a plan field may hold: names 200, descriptions, report
// addresses and run messages 4,000, paths and database lists 4,096, the archive password 127 (what
// RAR takes), a sealed password 4,096, every other text field 200. Longer text is refused with a
// Turkish message naming the field, so that no plan can make the plan file too large to read.
size_t PlanFieldMaxLength(const std::string& key);
// Throws Exception when text is longer than PlanFieldMaxLength(key).
void CheckPlanFieldLength(const std::string& key, const std::string& text);

// A plan from one JSON object. Accepted keys: the plan file's keys, "RarPassword" (plain) and
// "RarPasswordSet" (what "plans export" writes; ignored). A missing or empty "ID" gets a new one.
TBackupPlan PlanFromEditJson(const TJson& value);

// The same plan with fields changed from "Key=Value" texts (keys without regard to case).
// ID and the run results (Last...) cannot be changed.
TBackupPlan PlanWithFieldsSet(const TBackupPlan& plan, const std::vector<std::pair<std::string, std::string>>& fields);
