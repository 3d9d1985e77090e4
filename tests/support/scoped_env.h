#pragma once
// Sets or removes environment variables for one test and puts the previous
// values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qnz_test {

class ScopedEnv {
   public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv() { restore(); }
    /// Puts every changed variable back as it was, at once.
    void restore() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        saved_.clear();
    }
    /// Sets or removes the variable: name=*value, or unset when nullopt.
    void set_or_unset(const std::string &name, const std::optional<std::string> &value) {
        if (value)
            set(name, *value);
        else
            unset(name);
    }
    void set(const std::string &name, const std::string &value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string &name) {
        remember(name);
        unsetenv(name.c_str());
    }
    /// Leaves the variable as it is but puts it back afterwards, for one the
    /// code under test changes itself.
    void save(const std::string &name) { remember(name); }

   private:
    void remember(const std::string &name) {
        if (saved_.count(name)) return;
        const char *value = std::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

/// The value of a variable, or nullopt when it is unset.
inline std::optional<std::string> env_value(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace qnz_test
