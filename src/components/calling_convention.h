// The calling convention of the component libraries' exports: standard call. Only 32-bit Windows
// has more than one convention, and there a call through a pointer of the wrong one leaves the
// stack unbalanced after every call. The fixture libraries declare their exports with it too.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define LUMIVANE_COMPONENT_CALL __stdcall
#else
#define LUMIVANE_COMPONENT_CALL
#endif
