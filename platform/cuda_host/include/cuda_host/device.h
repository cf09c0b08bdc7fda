// Device-side environment of the CPU device layer (placeholder; completed with the layer).
#pragma once
