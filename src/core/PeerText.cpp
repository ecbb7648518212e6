/*
 * Readies text from other devices for storage and display. clipText cuts on a UTF-8 boundary and
 * marks the cut, oneLine clips and then flattens control characters, and markupSafeLine escapes
 * oneLine's result, so each later step works on an already bounded text. groupedNumber formats
 * counts.
 */
#include "PeerText.h"

namespace {

const char kEllipsis[] = "\xe2\x80\xa6";
constexpr size_t kEllipsisBytes = sizeof kEllipsis - 1;

// The largest cut at or below at that does not split a UTF-8 sequence.
size_t characterBoundary(const std::string &text, size_t at)
{
    // Steps back over UTF-8 continuation bytes (10xxxxxx): in "aé", a cut at 2 lands inside "é"
    // and moves back to 1.
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

} // namespace

std::string clipText(const std::string &text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // When there is no room for the mark, the text is cut bare.
    if (maxBytes < kEllipsisBytes)
        return text.substr(0, characterBoundary(text, maxBytes));
    return text.substr(0, characterBoundary(text, maxBytes - kEllipsisBytes)) + kEllipsis;
}

std::string oneLine(const std::string &text, size_t maxBytes)
{
    const std::string clipped = clipText(text, maxBytes);
    std::string out;
    out.reserve(clipped.size());
    bool space = false;
    for (const char c : clipped) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            // Runs of line breaks and other control characters make one space.
            if (!space && !out.empty())
                out += ' ';
            space = true;
            continue;
        }
        space = false;
        out += c;
    }
    // Clipping runs first and each conversion only shrinks the text; trailing spaces, whether
    // original or converted, are dropped.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string markupSafeLine(const std::string &text, size_t maxBytes)
{
    const std::string line = oneLine(text, maxBytes);
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string groupedNumber(long long value)
{
    const bool negative = value < 0;
    std::string digits = std::to_string(value);
    // Dropping the sign from the text, rather than negating the value, keeps LLONG_MIN working.
    // -1234567 becomes "1234567", with commas added before i = 1 and i = 4.
    if (negative)
        digits.erase(0, 1);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}
