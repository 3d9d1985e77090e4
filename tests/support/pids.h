#pragma once
// The "[pid] " that report_error writes before each message.

#include <unistd.h>

#include <cctype>
#include <string>

namespace qnz_test {

/// "[pid] " as report_error writes it in the process pid (by default this one).
inline std::string pid_prefix(pid_t pid = getpid()) { return "[" + std::to_string(pid) + "] "; }

/// message as report_error prints it in this process.
inline std::string reported(const std::string &message) { return pid_prefix() + message; }

/// text with the "[pid] " prefix of every line that has one replaced by
/// replacement (by default removed), so that it can be compared whatever the
/// process ids were.
inline std::string without_pids(const std::string &text, const std::string &replacement = "") {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::size_t digits = start + 1;
        while (digits < end && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        bool prefixed = text[start] == '[' && digits > start + 1 && digits + 1 < end &&
                        text[digits] == ']' && text[digits + 1] == ' ';
        std::size_t from = prefixed ? digits + 2 : start;
        if (prefixed) out += replacement;
        out.append(text, from, end - from);
        start = end;
    }
    return out;
}

}  // namespace qnz_test
