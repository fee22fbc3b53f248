// The agent with its desktop shell; headless with NOTRAY or without a desktop session.
#include <cstdio>

#include "shell/info_options.h"
#include "shell/qt/lumivane45.h"

int main(int argc, char** argv) {
    // Before the application object: --help and --version take no lock and open no display.
    if (const auto text = lumivane::infoOptionText(argc, argv)) return std::fputs(text->c_str(), stdout) < 0 ? 1 : 0;
    return lumivane::CLumivane45(argc, argv).run();
}
