// SOP_Node: the base of surface operators: a cook that fills the output detail gdp from
// the node's parameters and its inputs' details.
#pragma once

#include <memory>

#include <GU/GU_Detail.h>
#include <OP/OP_Network.h>
#include <SOP/SOP_Error.h>
#include <SOP/SOP_NodeFlags.h>

class OP_OperatorTable;

// The registration entry point a plug-in library defines; the host calls it with its
// surface operator table.
extern "C" {
__attribute__((visibility("default"))) extern void newSopOperator(OP_OperatorTable *table);
}

class SOP_Node : public OP_Network {
 public:
  ~SOP_Node() override;

  // The node's output detail as of its last cook.
  const GU_Detail *getCookedGeo(OP_Context &context, int forced = 0);
 protected:
  SOP_Node(OP_Network *parent, const char *name, OP_Operator *entry);

  // Whether the output detail starts a cook empty (true, by default) or with the last
  // cook's content. The host answers it when it replaced the detail between cooks (as when
  // it was instanced): the new one is empty, or a copy of the old. The test host empties
  // the detail before every cook of a node that answers true.
  virtual bool shouldResetGeoToEmpty() const { return true; }

  virtual OP_ERROR cookMySop(OP_Context &context) = 0;
  OP_ERROR cookMe(OP_Context &context) override;

  void addError(int code, const char *msg = 0) { appendError("SOP", code, msg, UT_ERROR_ABORT); }
  void addWarning(SOP_ErrorCodes code, const char *msg = 0) { appendError("SOP", code, msg, UT_ERROR_WARNING); }
  void addMessage(SOP_ErrorCodes code, const char *msg = 0) { appendError("SOP", code, msg, UT_ERROR_MESSAGE); }

  // The detail of input index as cooked when it was locked (OP_AutoLockInputs); null when
  // the input is not connected or its cook failed. Reading an input that is not locked is
  // the node's error.
  const GU_Detail *inputGeo(OP_InputIdx index, OP_Context &context);
  const GU_Detail *inputGeo(OP_InputIdx index) const;
  // Copies locked input index into gdp.
  OP_ERROR duplicateSource(OP_InputIdx index, OP_Context &context, GU_Detail *gdp, bool clean = true);

  GU_Detail *gdp;
  SOP_NodeFlags mySopFlags;

 private:
  std::unique_ptr<GU_Detail> myOutput;
};
