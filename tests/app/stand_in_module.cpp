// Window modules that cannot serve, for the program's tests of its notices:
// built once needing a "Qt" library that is not installed, and once without
// the window's entry point.
#ifdef NEEDS_ABSENT_LIBRARY
extern "C" int drisk_test_absent_library_function();
extern "C" int drisk_test_stand_in() { return drisk_test_absent_library_function(); }
#else
extern "C" int drisk_test_stand_in() { return 0; }
#endif
