// Joins path pieces with the platform separator.
#ifndef UPDATER_BUILDPATH_H
#define UPDATER_BUILDPATH_H

#include <string>

// first, then "/" and each further piece until a null argument. Nothing is collapsed or
// tested: BuildPath("a/", "b", nullptr) is "a//b".
std::string BuildPath(const char* first, ...) __attribute__((sentinel));

#endif
