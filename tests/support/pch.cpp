// Gives the precompiled header of the tests a target of its own; its
// headers are listed in the top-level CMakeLists.txt.
