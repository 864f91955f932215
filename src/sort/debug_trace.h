// The debug trace: console lines printed only in debug mode (/+). Each starts with this
// prefix and a blank of its format, so two blanks follow the ">Debug>" mark.
#pragma once

inline constexpr const char* debugPrefix = ">Debug> ";
