// The scratch-directory tests count "varnel-c14-" entries of the temporary
// directory: they get one of their own.
#include "support/private_tmp.h"
