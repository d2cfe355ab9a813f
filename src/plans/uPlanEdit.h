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

// A plan from one JSON object. Accepted keys: the plan file's keys, "RarPassword" (plain) and
// "RarPasswordSet" (what "plans export" writes; ignored). A missing or empty "ID" gets a new one.
TBackupPlan PlanFromEditJson(const TJson& value);

// The same plan with fields changed from "Key=Value" texts (keys without regard to case).
// ID and the run results (Last...) cannot be changed.
TBackupPlan PlanWithFieldsSet(const TBackupPlan& plan, const std::vector<std::pair<std::string, std::string>>& fields);
