#pragma once
#include <ctime>
#include <string>

// Local date-time as days since 1899-12-30 with the time of day as fraction, the way
// the stored formats and the original arithmetic count it. 0 means "never".
using TDateTime = double;

TDateTime Now();
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms, TDateTime& out);
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms);

// Fixed date text "yyyy-mm-dd hh:nn:ss" used by every JSON store; "" for 0.
std::string DateTimeToText(TDateTime dt);
// Parses "yyyy-mm-dd hh:nn:ss" (seconds optional, time optional); false otherwise.
bool TryParseDateText(const std::string& text, TDateTime& out);

// Conversions between local TDateTime and Unix seconds, under the C library's zone rules (TZ).
TDateTime UnixToLocalDateTime(std::time_t t, int ms = 0);
std::time_t LocalDateTimeToUnix(TDateTime dt);
// A UTC calendar time turned into local time.
TDateTime UtcToLocalDateTime(int year, int month, int day, int hour, int minute, int second, int ms = 0);

TDateTime IncMinute(TDateTime dt, long long minutes);
TDateTime IncSecond(TDateTime dt, long long seconds);
TDateTime IncHour(TDateTime dt, long long hours);
TDateTime IncDay(TDateTime dt, long long days);
// Whole units between two moments, order-independent, truncated.
long long MinutesBetween(TDateTime a, TDateTime b);
long long SecondsBetween(TDateTime a, TDateTime b);
long long HoursBetween(TDateTime a, TDateTime b);
