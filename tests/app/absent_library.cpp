// Linked into a stand-in window module, then left where the loader does not
// look: the module's dependency is "not installed".
extern "C" int drisk_test_absent_library_function() { return 1; }
