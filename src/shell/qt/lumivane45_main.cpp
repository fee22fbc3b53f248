// The agent with its desktop shell; headless with NOTRAY or without a desktop session.
#include "shell/qt/lumivane45.h"

int main(int argc, char** argv) { return lumivane::CLumivane45(argc, argv).run(); }
