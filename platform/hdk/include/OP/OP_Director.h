// OP_Director: the session's root of networks and its channel manager.
#pragma once

#include <CH/CH_Manager.h>

class OP_Director {
 public:
  CH_Manager *getChannelManager();
};

OP_Director *OPgetDirector();
