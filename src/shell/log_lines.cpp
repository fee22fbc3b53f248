#include "shell/log_lines.h"

namespace lumivane {

void LogLines::keep(std::string_view block) {
    std::string piece;
    for (const char c : block) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines_.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    lines_.push_back(std::move(piece));
    // The line feeds of the whole text: one after each kept line but the last.
    const auto lineFeeds = static_cast<long>(lines_.size()) - 1;
    if (lineFeeds > kLineLimit) lines_.erase(lines_.begin(), lines_.begin() + (lineFeeds - (kLineLimit - 1)));
}

std::string LogLines::text(std::string_view lineEnd) const {
    std::string text;
    for (const std::string& line : lines_) {
        text += line;
        text += lineEnd;
    }
    return text;
}

}  // namespace lumivane
