// A shared library that needs absent_dependency: a stand-in for an FFmpeg library whose own dependency
// cannot be found.
extern "C" int absent_dependency_value();
extern "C" int needs_absent_dependency_value() { return absent_dependency_value(); }
