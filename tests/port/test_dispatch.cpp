// filled below
#include "library_fixture.h"
