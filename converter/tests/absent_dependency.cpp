// A library that another one needs, which the tests leave behind when they copy that other one away.
extern "C" int absent_dependency_value() { return 1; }
