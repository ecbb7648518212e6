// Texts that come from other devices (error answers, names) before they are
// stored or shown: cut to a size a person reads, and made safe for places
// that read markup.
#pragma once

#include <cstddef>
#include <string>

// Stored and shown error texts are cut to this many bytes.
constexpr size_t kMaxShownText = 1024;
// Paths another device reports (the file of a folder it is at) are cut to this.
constexpr size_t kMaxShownPath = 4096;

// text cut to at most maxBytes bytes on a character boundary, with "…" in
// place of what was cut (the result, "…" included, stays within maxBytes).
std::string clipText(const std::string &text, size_t maxBytes = kMaxShownText);

// One line of plain text: control characters and line breaks become a
// space, so that a name cannot pass for lines of the program's own; cut to
// maxBytes first.
std::string oneLine(const std::string &text, size_t maxBytes = 200);

// One line of plain text for a place that reads markup (a desktop
// notification): control characters and line breaks become spaces, and "&",
// "<" and ">" their entities; cut to maxBytes before the escaping.
std::string markupSafeLine(const std::string &text, size_t maxBytes = 200);

// 25000000 as "25,000,000".
std::string groupedNumber(long long value);
