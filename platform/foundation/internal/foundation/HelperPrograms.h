// Where the platform's helper programs are: System Events' bundle (in
// CoreServices/) and the askpass dialog; and where the modules are that the
// platform opens with dlopen (the toolkit, SVG and MIME modules): beside
// its own library, in the build as when installed.
//
// Installed, they are in libexec/vostrel/, which the platform finds from the
// folder of its own library by the relative path between the two that the
// build knows (so an install under any prefix finds them); in the build they
// are in libexec/vostrel/ below the library's folder. The first of the two
// that exists is the answer.
//
// Left out: anything a caller of the platform's frameworks sees.
#pragma once

#include <string>

namespace vostrel {

// The folder (no trailing slash), or empty when the platform library's own
// path cannot be told.
const std::string& helperProgramsDir();

// The path of the module `fileName` beside the platform library; the bare
// name, which dlopen looks for along RUNPATH and LD_LIBRARY_PATH, when that
// library's own path cannot be told.
std::string platformModulePath(const char* fileName);

// The entry point `symbol` of the module `fileName` beside the platform
// library, opened RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE (a missing symbol is
// a failed open, and the module is never unloaded); nullptr, with the reason
// in `failure`, when it cannot be opened or has no such symbol.
void* platformModuleSymbol(const char* fileName, const char* symbol, std::string& failure);

}  // namespace vostrel
