// GA_ReuseStrategy: how adding an attribute treats an existing one of the same name; the
// stand-in offers the default strategy only (see GA_Detail::addFloatTuple).
#pragma once

class GA_ReuseStrategy {
 public:
  GA_ReuseStrategy() = default;
};
