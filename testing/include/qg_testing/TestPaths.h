// Where a test finds the checkout, its build tree and the files built in it.
// Found at run time, so that no compile command names the checkout's folder
// and a compiler cache serves every clone of the tree alike.
#ifndef QG_TESTING_TESTPATHS_H
#define QG_TESTING_TESTPATHS_H

namespace qg_testing {

/* The checkout's root and the build tree's root: QG_SOURCE_DIR and
   QG_BINARY_DIR from the environment when set, else read from the
   CMakeCache.txt of the build tree that holds the running program. */
const char* SourceDir();
const char* BinaryDir();

/* "src:REL" (REL under the checkout), "bin:REL" (under the build tree) or an
   absolute path. The text lives as long as the process. */
const char* TestPath(const char* spec);

}  // namespace qg_testing

#endif
