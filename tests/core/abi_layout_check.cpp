// The record layout checks of abi_layout_check.c, compiled as C++.
#include "abi_layout_check.c"
