// GEO_Detail: a detail of GEO primitives.
#pragma once

#include <GA/GA_Detail.h>

class GEO_Detail : public GA_Detail {};
