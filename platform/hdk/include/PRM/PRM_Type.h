// PRM_Type: what a parameter stores and how the interface shows it, as bit sets of
// eight kinds; the named parameter types combine with | (PRM_FLT_J | PRM_TYPE_JOIN_NEXT).
#pragma once

#include <SYS/SYS_Types.h>
#include <PRM/PRM_Callback.h>

class PRM_Type {
 public:
  enum PRM_BasicType {
    PRM_BASIC_NONE = 0x00000000,
    PRM_BASIC_ORDINAL = 0x00000001,
    PRM_BASIC_FLOAT = 0x00000002,
    PRM_BASIC_STRING = 0x00000004,
    PRM_BASIC_DATA = 0x00000008,
    PRM_BASIC_MASK = 0x0000000F
  };
  enum PRM_FloatType {
    PRM_FLOAT_NONE = 0x00000000,
    PRM_FLOAT_INTEGER = 0x00000001,
    PRM_FLOAT_POLAR = 0x00000004,
    PRM_FLOAT_POLARJACK = 0x00000008,
    PRM_FLOAT_ANGLEJACK = 0x00000010,
    PRM_FLOAT_SPINNER = 0x00000020,
    PRM_FLOAT_RANGE = 0x00000080,
    PRM_FLOAT_HUECIRCLE = 0x00000100,
    PRM_FLOAT_GREYRANGE = 0x00000200,
    PRM_FLOAT_SLIDERFRAC = 0x00000800,
    PRM_FLOAT_RGBA = 0x00100000,
  };
  enum PRM_OrdinalType {
    PRM_ORD_NONE = 0x00000000,
    PRM_ORD_TOGGLE = 0x00000001,
    PRM_ORD_CALLBACK = 0x00000002,
    PRM_ORD_SWITCHERLIST = 0x00000004,
    PRM_ORD_RGBAMASK = 0x00000008,
    PRM_ORD_BUTTONSTRIP = 0x00000010,
    PRM_ORD_ICONSTRIP = 0x00000020
  };
  enum PRM_StringType {
    PRM_STR_NONE = 0x00000000,
    PRM_STR_CMD = 0x00000001,
    PRM_STR_PATH = 0x00000002,
    PRM_STR_ALPHA = 0x00000004,
  };
  enum PRM_PathType {
    PRM_PATH_NONE = 0x00000000,
    PRM_PATH_FILE = 0x00000001,
    PRM_PATH_DIRECTORY = 0x00000002,
  };
  enum PRM_ChannelType {
    PRM_CHAN_NONE = 0x00000000,
    PRM_CHAN_EXPRESSION = 0x00000001,  // the value may be an expression (the _E types)
    PRM_CHAN_JOIN = 0x00000002,        // the components share one row (the _J types)
    PRM_CHAN_XYZ = 0x00000004,
    PRM_CHAN_RGB = 0x00000008,
  };
  enum PRM_InterfaceType {
    PRM_INTERFACE_NONE = 0x00000000,
    PRM_INTERFACE_EXCLUSIVE = 0x00000001,
    PRM_INTERFACE_EXPANDED = 0x00000002,
    PRM_INTERFACE_MENU = 0x00000004,
    PRM_INTERFACE_JOIN_NEXT = 0x00000008,
    PRM_INTERFACE_LABEL_NONE = 0x00000010,
    PRM_INTERFACE_INVISIBLE = 0x00000020,
    PRM_INTERFACE_HEADING = 0x00000040,
    PRM_INTERFACE_SWITCHER = 0x00000080,
  };
  enum PRM_BehaviorType {
    PRM_BEHAVIOR_NONE = 0x00000000,
    PRM_BEHAVIOR_NOREFRESH = 0x00000001,
    PRM_BEHAVIOR_NOCOOK = 0x00000002,
    PRM_BEHAVIOR_NORESIM = 0x00000004,
  };

  enum PRM_DataType {
    PRM_DATA_NONE = 0x00000000,
  };

  // Every kind given (no defaults), or one kind alone with the others none; kinds of
  // several types combine with |.
  PRM_Type() = default;
  PRM_Type(const PRM_Type &t) = default;
  PRM_Type(const PRM_BasicType &basictype, const PRM_FloatType &floattype, const PRM_OrdinalType &ordinaltype,
           const PRM_StringType &stringtype, const PRM_DataType &datatype, const PRM_InterfaceType &interfacetype,
           const PRM_BehaviorType &behaviortype, const PRM_PathType &pathtype, const PRM_ChannelType &channeltype)
      : myBasicType(basictype), myFloatType(floattype), myOrdinalType(ordinaltype), myStringType(stringtype),
        myDataType(datatype), myInterfaceType(interfacetype), myBehaviorType(behaviortype), myPathType(pathtype),
        myChannelType(channeltype) {}
  PRM_Type(const PRM_BasicType &t) : myBasicType(t) {}
  PRM_Type(const PRM_FloatType &t) : myFloatType(t) {}
  PRM_Type(const PRM_OrdinalType &t) : myOrdinalType(t) {}
  PRM_Type(const PRM_StringType &t) : myStringType(t) {}
  PRM_Type(const PRM_DataType &t) : myDataType(t) {}
  PRM_Type(const PRM_InterfaceType &t) : myInterfaceType(t) {}
  PRM_Type(const PRM_BehaviorType &t) : myBehaviorType(t) {}
  PRM_Type(const PRM_PathType &t) : myPathType(t) {}
  PRM_Type(const PRM_ChannelType &t) : myChannelType(t) {}
  PRM_Type &operator=(const PRM_Type &t) = default;

  void init() { *this = PRM_Type(); }

  PRM_Type operator|(const PRM_Type &t) const {
    PRM_Type r(*this);
    r |= t;
    return r;
  }
  PRM_Type &operator|=(const PRM_Type &t) {
    myBasicType = static_cast<PRM_BasicType>(myBasicType | t.myBasicType);
    myFloatType = static_cast<PRM_FloatType>(myFloatType | t.myFloatType);
    myOrdinalType = static_cast<PRM_OrdinalType>(myOrdinalType | t.myOrdinalType);
    myStringType = static_cast<PRM_StringType>(myStringType | t.myStringType);
    myDataType = static_cast<PRM_DataType>(myDataType | t.myDataType);
    myPathType = static_cast<PRM_PathType>(myPathType | t.myPathType);
    myChannelType = static_cast<PRM_ChannelType>(myChannelType | t.myChannelType);
    myInterfaceType = static_cast<PRM_InterfaceType>(myInterfaceType | t.myInterfaceType);
    myBehaviorType = static_cast<PRM_BehaviorType>(myBehaviorType | t.myBehaviorType);
    return *this;
  }
  bool operator==(const PRM_Type &t) const {
    return myBasicType == t.myBasicType && myFloatType == t.myFloatType && myOrdinalType == t.myOrdinalType &&
           myStringType == t.myStringType && myDataType == t.myDataType && myPathType == t.myPathType && myChannelType == t.myChannelType &&
           myInterfaceType == t.myInterfaceType && myBehaviorType == t.myBehaviorType;
  }
  bool operator!=(const PRM_Type &t) const { return !(*this == t); }

  const PRM_BasicType &getBasicType() const { return myBasicType; }
  const PRM_FloatType &getFloatType() const { return myFloatType; }
  const PRM_OrdinalType &getOrdinalType() const { return myOrdinalType; }
  const PRM_StringType &getStringType() const { return myStringType; }
  const PRM_DataType &getDataType() const { return myDataType; }
  const PRM_PathType &getPathType() const { return myPathType; }
  const PRM_ChannelType &getChannelType() const { return myChannelType; }
  const PRM_InterfaceType &getInterfaceType() const { return myInterfaceType; }
  const PRM_BehaviorType &getBehaviorType() const { return myBehaviorType; }

  bool isBasicType(const PRM_BasicType &t) const { return myBasicType == t; }
  bool isFloatType() const { return (myBasicType & PRM_BASIC_FLOAT) != 0; }
  bool isOrdinalType() const { return (myBasicType & PRM_BASIC_ORDINAL) != 0; }
  bool isStringType() const { return (myBasicType & PRM_BASIC_STRING) != 0; }
  bool hasFloatType(const PRM_FloatType &mask) const { return (myFloatType & mask) != 0; }
  bool hasOrdinalType(const PRM_OrdinalType &mask) const { return (myOrdinalType & mask) != 0; }
  bool hasStringType(const PRM_StringType &mask) const { return (myStringType & mask) != 0; }
  bool hasPathType(const PRM_PathType &mask) const { return (myPathType & mask) != 0; }
  bool hasInterfaceType(const PRM_InterfaceType &mask) const { return (myInterfaceType & mask) != 0; }
  bool hasBehaviorType(const PRM_BehaviorType &mask) const { return (myBehaviorType & mask) != 0; }
  bool isSwitcher() const { return (myOrdinalType & PRM_ORD_SWITCHERLIST) != 0; }
  bool isVisible() const { return (myInterfaceType & PRM_INTERFACE_INVISIBLE) == 0; }

 private:
  PRM_BasicType myBasicType = PRM_BASIC_NONE;
  PRM_FloatType myFloatType = PRM_FLOAT_NONE;
  PRM_OrdinalType myOrdinalType = PRM_ORD_NONE;
  PRM_StringType myStringType = PRM_STR_NONE;
  PRM_DataType myDataType = PRM_DATA_NONE;
  PRM_InterfaceType myInterfaceType = PRM_INTERFACE_NONE;
  PRM_BehaviorType myBehaviorType = PRM_BEHAVIOR_NONE;
  PRM_PathType myPathType = PRM_PATH_NONE;
  PRM_ChannelType myChannelType = PRM_CHAN_NONE;
};

// Kinds of multi-parameters (dynamic lists of instances, ramps among them).
enum PRM_MultiType {
  PRM_MULTITYPE_LIST = 0x00000000,
  PRM_MULTITYPE_SCROLL = 0x00000001,
  PRM_MULTITYPE_SWITCHER = 0x00000002,
  PRM_MULTITYPE_NONE = 0x00000004,
  PRM_MULTITYPE_RAMP_FLT = 0x00000008,
  PRM_MULTITYPE_RAMP_RGB = 0x00000010,
  PRM_MULTITYPE_RAMP_MASK = 0x00000018,
  PRM_MULTITYPE_TYPEMASK = 0x0FFFFFFF,
  PRM_MULTITYPE_NO_CONTROL_UI = 0x10000000
};

enum PRM_RampInterpType {
  PRM_RAMP_INTERP_INVALID = -1,
  PRM_RAMP_INTERP_CONSTANT = 0,
  PRM_RAMP_INTERP_LINEAR,
  PRM_RAMP_INTERP_CATMULLROM,
  PRM_RAMP_INTERP_MONOTONECUBIC,
  PRM_RAMP_INTERP_BEZIER,
  PRM_RAMP_INTERP_BSPLINE,
  PRM_RAMP_INTERP_HERMITE,
  PRM_RAMP_INTERP_ITEMS
};

enum PRM_TypeExtended {
  PRM_TYPE_NONE,
};

extern const PRM_Type PRM_LIST_TERMINATOR;
extern const PRM_Type PRM_SWITCHER;
extern const PRM_Type PRM_FLT;
extern const PRM_Type PRM_FLT_J;
extern const PRM_Type PRM_INT;
extern const PRM_Type PRM_INT_J;
extern const PRM_Type PRM_TOGGLE;
extern const PRM_Type PRM_ORD;
extern const PRM_Type PRM_XYZ;
extern const PRM_Type PRM_XYZ_J;
extern const PRM_Type PRM_RGB;
extern const PRM_Type PRM_RGB_J;
extern const PRM_Type PRM_HEADING;
extern const PRM_Type PRM_LABEL;
extern const PRM_Type PRM_SEPARATOR;
extern const PRM_Type PRM_CALLBACK;
extern const PRM_Type PRM_STRING;
extern const PRM_Type PRM_STRING_E;
extern const PRM_Type PRM_FILE;
extern const PRM_Type PRM_FILE_E;
extern const PRM_Type PRM_DIRECTORY;
extern const PRM_Type PRM_DIRECTORY_E;

extern const PRM_Type PRM_TYPE_JOIN_NEXT;
extern const PRM_Type PRM_TYPE_LABEL_NONE;
extern const PRM_Type PRM_TYPE_INVISIBLE;
extern const PRM_Type PRM_TYPE_NOREFRESH;
extern const PRM_Type PRM_TYPE_NOCOOK;
extern const PRM_Type PRM_TYPE_NORESIM;
