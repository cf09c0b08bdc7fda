// Index types of node inputs and outputs.
#pragma once

typedef int OP_InputIdx;
typedef int OP_OutputIdx;
