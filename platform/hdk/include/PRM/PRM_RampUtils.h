// Ramp parameters: their default-key text and their conversion to a UT_Ramp.
#pragma once

#include <PRM/PRM_Parm.h>
#include <SYS/SYS_Types.h>
#include <UT/UT_FloatArray.h>
#include <UT/UT_StringArray.h>
#include <UT/UT_WorkBuffer.h>

class DEP_MicroNode;
class UT_Ramp;

class PRM_RampUtils {
 public:
  // Fills ramp with the keys of the ramp parameter m at time t.
  static void updateRampFromMultiParm(fpreal t, const PRM_Parm &m, UT_Ramp *ramp, bool *time_dep = NULL,
                                      DEP_MicroNode *depnode = NULL);
  // Sets the keys of ramp_parm from a default-key text.
  static void getRampParmFromDefault(PRM_Parm &ramp_parm, const char *defaults_string);
  // The default-key text of keys with tuple_size values each ("1pos ( 0 ) 1value ( 1 )
  // 1interp ( linear ) 2pos ..."; colour ramps use "c" in place of "value").
  static void getRampDefaultString(UT_WorkBuffer &wbuf, const UT_DoubleArray &values, int tuple_size,
                                   const UT_DoubleArray *keys, const UT_StringArray *basis);
};
