// The lines the log window keeps: the most recent 100 before each new one, so that once full the
// window holds 100 or 101 lines. Plain data; its owner serialises access.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace lumivane {

class LogLines {
public:
    static constexpr int kLineLimit = 100;

    // Adds one finished line, or a block of several: carriage returns are dropped, every line feed
    // starts a new line (a block ending in one leaves an empty last line). The kept text always
    // ended with a line end, so the block starts a line of its own. Then, when the text holds more
    // than 100 line feeds, the oldest lines go until 99 line feeds remain between the lines.
    void keep(std::string_view block);
    void clear() { lines_.clear(); }

    bool empty() const { return lines_.empty(); }
    const std::deque<std::string>& lines() const { return lines_; }
    // Every kept line followed by `lineEnd`.
    std::string text(std::string_view lineEnd) const;

private:
    std::deque<std::string> lines_;
};

}  // namespace lumivane
