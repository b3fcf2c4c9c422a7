// Small helpers of the driver-interface tests.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driverlink/DriverInterface.h"

namespace drivertest {

using pavise::TManualTimer;
using std::vector;

// Keeps the timer the driver interface creates within reach of the test.
struct TimerProbe {
    // A borrowed pointer: whoever receives the factory's result owns the timer, so this dangles
    // once that owner destroys it. It is null until the factory runs, and a second call replaces
    // it.
    TManualTimer* timer = nullptr;
    pavise::TPollTimerFactory Factory() {
        // The lambda captures this, so the probe must stay alive and unmoved as long as the
        // factory may be called.
        return [this](std::uint32_t interval, std::function<void()> tick) {
            auto t = std::make_unique<TManualTimer>(interval, std::move(tick));
            timer = t.get();
            return t;
        };
    }
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_.empty())
            unsetenv(name_);
        else
            setenv(name_, old_.c_str(), 1);
    }

private:
    // Held as the caller's pointer, not copied, because the destructor needs the name again; a
    // string literal lives long enough.
    const char* name_;
    std::string old_;
};

inline vector<waldr::FilterRecord> Records(std::size_t n) {
    vector<waldr::FilterRecord> r(n);
    for (auto& f : r) {
        std::memset(&f, 0, sizeof f);
        f.EtherType.setHost(waldr::kEtherTypeIPv4);
        f.Action = waldr::kActionPass;
        f.Direction = waldr::kDirBoth;
    }
    return r;
}

}  // namespace drivertest
