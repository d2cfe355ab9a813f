#pragma once
#include <string>

#include "core/uDateTime.h"

// Regional settings, passed explicitly wherever a rule says "regional". Patterns use the
// original's tokens: d dd m mm yyyy yy h hh n nn s ss zzz, '/' = date separator,
// ':' = time separator, text in quotes is literal.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '/';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "m/d/yyyy";
    std::string LongTimeFormat = "hh:nn:ss";

    static TFormatSettings Turkish();   // decimal comma, d.m.yyyy, hh:nn:ss
    static TFormatSettings Invariant(); // decimal point, m/d/yyyy, hh:nn:ss
    static TFormatSettings FromLocale(); // the process locale (LANG / LC_*)
};

// Formats a date-time with a pattern in the original's tokens.
std::string FormatDateTime(const std::string& pattern, TDateTime dt, const TFormatSettings& fs);
// ShortDateFormat + " " + LongTimeFormat.
std::string DateTimeToStr(TDateTime dt, const TFormatSettings& fs);
// Parses a date (ShortDateFormat's order of d, m, y with DateSeparator) optionally followed
// by a blank and a time (h, n, optional s with TimeSeparator).
bool TryStrToDateTime(const std::string& text, const TFormatSettings& fs, TDateTime& out);
// Fixed-point number with the given decimals and the regional decimal separator ("9,00").
std::string FormatFixed(double value, int decimals, const TFormatSettings& fs);
