// Stand-in for the string table until it is linked into the tests.
#pragma once

#include <string>

std::string LoadStr(int id);
