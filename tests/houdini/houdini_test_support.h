// Shared set-up of the plug-in tests: a session with the plug-in's operators registered.
#pragma once

#include <gtest/gtest.h>

#include <hdk_test_host/test_host.h>
#include <OP/OP_Node.h>
#include <SOP/SOP_Node.h>

class HoudiniSession : public ::testing::Test {
 protected:
  void SetUp() override {
    hdk_test_host::resetSession();
    newSopOperator(&hdk_test_host::sopTable());
  }
  void TearDown() override { hdk_test_host::resetSession(); }

  OP_Node *create(const char *type) {
    OP_Node *node = hdk_test_host::createNode(type, "node1");
    EXPECT_NE(node, nullptr);
    return node;
  }
};
