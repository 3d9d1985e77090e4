#pragma once
// The log of a stand-in library: the names of the calls made, each followed by
// a space. Internal to each library, so that a library opened with
// RTLD_GLOBAL cannot capture another one's log. Tests read it through
// fake_call_log() after opening the library themselves, which keeps it loaded
// after the code under test has closed it.

#include <string>

namespace {

std::string &call_log() {
    static std::string log;
    return log;
}

void record(const char *name) {
    call_log() += name;
    call_log() += ' ';
}

}  // namespace
