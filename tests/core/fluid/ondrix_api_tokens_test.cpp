// VRAM tokens and live tokens: export and resolve for every kind, staleness after destroy
// and slot reuse, refusal of wrong kinds and foreign contexts, and the live-token table's
// generations, renewal, wrap-around and exhaustion.
#include <algorithm>
#include <functional>
#include <thread>

#include "fluid/fluid_test_support.h"

using namespace ondrix_test;

namespace {

// Fixture for both token families. The tests reach the API through ctx and create() from the base
// class, and go straight to the registry, under its mutex, where the API offers no way to set up a
// case.
class TokenTest : public FluidTest {
 protected:
  // Registers a test object of `kind` in `in` (whitewater, mesher and cache objects have no
  // creator yet); the test withdraws it before the context goes.
  static TestObject* register_kind(OndrixContextHandle in, OndrixHandleKind kind) {
    auto* obj = new TestObject();
    // The lock covers both the context lookup and the registration, so the context found cannot
    // change in between. EXPECT is used because ASSERT macros need a function returning void.
    RegistryLock lock(g_registry_mutex);
    EXPECT_EQ(register_object_locked(find_live_context_locked(in), &obj->base, kind), ONDRIX_OK);
    return obj;
  }
  static void withdraw(TestObject* obj) {
    {
      // The object leaves the registry before it is deleted, so the registry does not keep a
      // pointer to freed memory. The inner scope ends the lock before the delete.
      RegistryLock lock(g_registry_mutex);
      unregister_handle_locked(obj);
    }
    delete obj;
  }
  // One object of each kind 1 to 7 in `in`, made in kind order: contexts that make them alike
  // hold them at the same slots with the same generations.
  struct Objects {
    // Indexed by kind number, so entry 0 stays null and loops over kinds start at 1.
    const void* of[8] = {};
    TestObject* registered[3] = {};
    explicit Objects(OndrixContextHandle in) {
      OndrixSourceHandle source = nullptr;
      OndrixColliderHandle collider = nullptr;
      OndrixForceHandle force = nullptr;
      OndrixFluidHandle fluid = nullptr;
      EXPECT_EQ(ondrix_create_source(in, &source), ONDRIX_OK);
      EXPECT_EQ(ondrix_create_collider(in, &collider), ONDRIX_OK);
      EXPECT_EQ(ondrix_create_force(in, &force), ONDRIX_OK);
      EXPECT_EQ(ondrix_create_flip_solver(in, nullptr, &fluid), ONDRIX_OK);
      const OndrixHandleKind kinds[3] = {ONDRIX_KIND_WHITEWATER, ONDRIX_KIND_MESH, ONDRIX_KIND_CACHE};
      for (int k = 0; k < 3; ++k) registered[k] = register_kind(in, kinds[k]);
      // The position in this list must equal the kind number, because the tests compare token.kind
      // with the index. The three registered objects therefore fill entries 5, 6 and 7.
      const void* made[8] = {nullptr, source, collider, force, fluid, handle_of_test(registered[0]),
                             handle_of_test(registered[1]), handle_of_test(registered[2])};
      std::copy(made, made + 8, of);
    }
    // Withdraws just the three hand-registered objects; the four made through the API are left to
    // their context. It must run while that context still exists, so an Objects has to go out of
    // scope before the context is destroyed.
    ~Objects() {
      for (TestObject* obj : registered) withdraw(obj);
    }
  };
};

using ResolveFn = std::function<OndrixResult(OndrixContextHandle, const OndrixVramToken*, void**)>;

// Wraps a typed resolve function in one common void** signature, so that a loop can call the
// resolver of each kind. F is a template argument, so the lambda needs no capture.
template <class H, OndrixResult (*F)(OndrixContextHandle, const OndrixVramToken*, H*)>
ResolveFn resolver() {
  return [](OndrixContextHandle c, const OndrixVramToken* t, void** out) {
    // The starting value is the address of the caller's own variable, which is not null. A
    // resolver that fails without writing its output is therefore noticed even when the caller's
    // variable started as null.
    H h = reinterpret_cast<H>(out);  // must be cleared on failure
    const OndrixResult r = F(c, t, out != nullptr ? &h : nullptr);
    if (out != nullptr) *out = h;
    return r;
  };
}

// Indexed by kind number. Entry 0 is an empty std::function, and calling it would throw
// std::bad_function_call.
const ResolveFn kResolvers[8] = {
    nullptr,
    resolver<OndrixSourceHandle, ondrix_resolve_source_token>(),
    resolver<OndrixColliderHandle, ondrix_resolve_collider_token>(),
    resolver<OndrixForceHandle, ondrix_resolve_force_token>(),
    resolver<OndrixFluidHandle, ondrix_resolve_fluid_token>(),
    resolver<OndrixWhitewaterHandle, ondrix_resolve_ww_token>(),
    resolver<OndrixMesherHandle, ondrix_resolve_mesh_token>(),
    resolver<OndrixCacheHandle, ondrix_resolve_cache_token>(),
};

constexpr const char* kStale = "Stale, destroyed, or mismatched OndrixVramToken.";

// Every kind, exported in each of two contexts that hold their objects at the same slots with
// the same generations: a token resolves as its own kind and in the context that exported it
// only; in the other it names that context's object at the slot and is refused as stale.
TEST_F(TokenTest, EveryKindExportsAndResolvesOnlyAsItself) {
  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other), ONDRIX_OK);
  {
    // Both sets are built by the same steps in fresh order, which gives matching slots and
    // generations. The enclosing block destroys them before the second context is destroyed.
    const Objects mine(ctx), theirs(other);
    const OndrixContextHandle contexts[2] = {ctx, other};
    const Objects* objects[2] = {&mine, &theirs};
    // Zero means no mark recorded yet. That is unambiguous because a mark of zero already fails
    // the check made before it is stored.
    uint32_t marks[2] = {0, 0};
    for (int kind = 1; kind <= 7; ++kind) {
      SCOPED_TRACE(kind);
      OndrixVramToken tokens[2] = {};
      for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c == 0 ? "exported in the first context" : "exported in the second context");
        const void* object = objects[c]->of[kind];
        for (int32_t export_kind : {0, kind}) {  // kind 0 accepts any kind
          OndrixVramToken token{};
          // Preset to a non-zero value so that an export which leaves the field alone is caught:
          // both contexts would then show the same mark, and the final comparison of marks would
          // fail.
          token.reserved = 0xFFFFFFFFu;
          ASSERT_EQ(ondrix_export_vram_token(contexts[c], export_kind, object, &token), ONDRIX_OK) << last_error();
          EXPECT_EQ(token.kind, kind);
          EXPECT_GE(token.generation, 1u);
          // The context's mark, the same on every token it exports.
          EXPECT_NE(token.reserved, 0u);
          if (marks[c] == 0) marks[c] = token.reserved;
          EXPECT_EQ(token.reserved, marks[c]);
          // Each token goes through all seven resolvers and just one may accept it. Over 7 kinds,
          // 2 contexts and 2 ways of exporting, that makes 196 resolves, 28 of them successful.
          for (int as = 1; as <= 7; ++as) {
            void* out = nullptr;
            ondrix_clear_last_error();
            if (as == kind) {
              EXPECT_EQ(kResolvers[as](contexts[c], &token, &out), ONDRIX_OK) << last_error();
              EXPECT_EQ(out, object);
            } else {
              EXPECT_EQ(kResolvers[as](contexts[c], &token, &out), ONDRIX_ERR_INVALID_HANDLE) << as;
              EXPECT_EQ(out, nullptr);
              EXPECT_EQ(last_error(), kStale);
            }
          }
          tokens[c] = token;
        }
        // Exported with another kind than its own: refused.
        OndrixVramToken token{};
        // Picks the next kind in a circle: 3 gives 4, and 7 gives 1. The result is never 0, which
        // would match any object.
        EXPECT_EQ(ondrix_export_vram_token(contexts[c], kind % 7 + 1, object, &token), ONDRIX_ERR_INVALID_HANDLE);
        EXPECT_EQ(last_error(), "Invalid handle or kind mismatch in ondrix_export_vram_token.");
      }
      // Precondition for the refusals below. With slot and generation equal in both contexts, only
      // the reserved mark can tell the two tokens apart.
      ASSERT_EQ(tokens[0].slot, tokens[1].slot);
      ASSERT_EQ(tokens[0].generation, tokens[1].generation);
      for (int c = 0; c < 2; ++c) {
        // Given to the other context, or with its mark changed or cleared: refused.
        OndrixVramToken changed = tokens[c], cleared = tokens[c];
        // Flipping one bit guarantees a value different from the real mark, whatever that mark is.
        changed.reserved ^= 1u;
        cleared.reserved = 0;
        const struct {
          OndrixContextHandle in;
          const OndrixVramToken* token;
        } refused[3] = {{contexts[1 - c], &tokens[c]}, {contexts[c], &changed}, {contexts[c], &cleared}};
        for (const auto& r : refused) {
          // Any non-null value would do here; the address is never read through, it just shows
          // that the resolver clears the output.
          void* out = reinterpret_cast<void*>(&changed);
          ondrix_clear_last_error();
          EXPECT_EQ(kResolvers[kind](r.in, r.token, &out), ONDRIX_ERR_INVALID_HANDLE);
          EXPECT_EQ(out, nullptr);
          EXPECT_EQ(last_error(), kStale);
        }
      }
    }
    EXPECT_NE(marks[0], marks[1]);
  }
  ondrix_destroy_context(other);
}

TEST_F(TokenTest, TokensGoStaleOnDestroyAndStayStaleWhenTheSlotIsReused) {
  OndrixFluidHandle first = create();
  OndrixVramToken token{};
  ASSERT_EQ(ondrix_export_vram_token(ctx, ONDRIX_KIND_FLUID, first, &token), ONDRIX_OK);
  EXPECT_EQ(token.generation, 1u);
  ondrix_destroy_flip_solver(first);
  ondrix_destroy_flip_solver(first);  // twice is harmless

  OndrixFluidHandle out = reinterpret_cast<OndrixFluidHandle>(&token);
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &token, &out), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(last_error(), kStale);

  OndrixFluidHandle second = create();
  OndrixVramToken fresh{};
  ASSERT_EQ(ondrix_export_vram_token(ctx, ONDRIX_KIND_FLUID, second, &fresh), ONDRIX_OK);
  // The second fluid gets the slot the first one gave up, so the old and new tokens differ by
  // generation, 1 against 2. That difference is what keeps the old token from resolving to the new
  // fluid.
  EXPECT_EQ(fresh.slot, token.slot);
  EXPECT_EQ(fresh.generation, 2u);
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &token, &out), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &fresh, &out), ONDRIX_OK);
  EXPECT_EQ(out, second);
}

TEST_F(TokenTest, ArgumentsAndContextsAreChecked) {
  OndrixFluidHandle fluid = create();
  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(nullptr, &other), ONDRIX_OK);
  OndrixVramToken token{};

  EXPECT_EQ(ondrix_export_vram_token(ctx, 0, fluid, nullptr), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "out_token is NULL.");
  // The fluid is alive, but in ctx. Even with kind 0 the handle must belong to the context passed
  // in.
  EXPECT_EQ(ondrix_export_vram_token(other, 0, fluid, &token), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid handle or kind mismatch in ondrix_export_vram_token.");
  EXPECT_EQ(ondrix_export_vram_token(ctx, 0, nullptr, &token), ONDRIX_ERR_INVALID_HANDLE);
  ASSERT_EQ(ondrix_export_vram_token(ctx, 0, fluid, &token), ONDRIX_OK);

  OndrixFluidHandle out = nullptr;
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &token, nullptr), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "Output handle pointer is NULL.");
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, nullptr, &out), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "token is NULL.");
  // A token is valid only with the context that issued it.
  EXPECT_EQ(ondrix_resolve_fluid_token(other, &token, &out), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), kStale);
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &token, &out), ONDRIX_OK);
  EXPECT_EQ(out, fluid);

  // A zeroed token carries generation 0, while exported tokens start at generation 1.
  const OndrixVramToken none{};
  EXPECT_EQ(ondrix_resolve_fluid_token(ctx, &none, &out), ONDRIX_ERR_INVALID_HANDLE);

  ondrix_destroy_context(other);
  // The context is checked before the object: the fluid does not belong to this context either,
  // yet the message names the context.
  EXPECT_EQ(ondrix_export_vram_token(other, 0, fluid, &token), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixContextHandle.");
  EXPECT_EQ(ondrix_resolve_fluid_token(other, &token, &out), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixContextHandle.");
}

// ---- Live tokens -------------------------------------------------------------------------------

uint64_t live_token_of(OndrixFluidHandle f) {
  // Stays 0 if the call fails, and 0 is not accepted as a live token, so a failure cannot pass for
  // a usable one.
  uint64_t t = 0;
  EXPECT_EQ(ondrix_get_live_token(f, &t), ONDRIX_OK) << last_error();
  return t;
}

// The low 20 bits of a live token are the slot index and the bits above are the generation: (3 <<
// 20) | 5 means slot 5, generation 3. The caller must hold g_registry_mutex while using the
// reference, and resizing the table invalidates it.
LiveTokenSlot& live_slot(uint64_t token) {
  return live_token_slots_locked()[static_cast<size_t>(token & 0xFFFFF)];
}

TEST_F(TokenTest, LiveTokensNameLiveFluidsOnly) {
  OndrixFluidHandle fluid = create();
  const uint64_t token = live_token_of(fluid);
  ASSERT_NE(token, 0u);
  EXPECT_EQ(ondrix_is_live_token_valid(token), 1);
  EXPECT_EQ(ondrix_is_live_token_valid(0), 0);
  EXPECT_EQ(ondrix_is_live_token_valid(token & 0xFFFFF), 0);   // generation part 0
  EXPECT_EQ(ondrix_is_live_token_valid(token + (1ull << 20)), 0);  // next generation
  EXPECT_EQ(ondrix_is_live_token_valid((token & ~0xFFFFFull) | 0xFFFFF), 0);  // slot beyond the table

  uint64_t out = 5;
  EXPECT_EQ(ondrix_get_live_token(fluid, nullptr), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "out_token is NULL.");
  // The address of a local variable stands in for a handle that was not issued. The call must
  // refuse it and still overwrite the 5 with 0.
  EXPECT_EQ(ondrix_get_live_token(reinterpret_cast<OndrixFluidHandle>(&out), &out), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(last_error(), "Invalid OndrixSolverHandle.");

  // Destroy, then create: the freed slot comes back with the next generation.
  ondrix_destroy_flip_solver(fluid);
  EXPECT_EQ(ondrix_is_live_token_valid(token), 0);
  OndrixFluidHandle next = create();
  const uint64_t reused = live_token_of(next);
  EXPECT_EQ(reused & 0xFFFFF, token & 0xFFFFF);
  // One destroy and create raises the generation by exactly one. The destroy does the counting,
  // and the new fluid takes the slot's generation as it finds it.
  EXPECT_EQ(reused >> 20, (token >> 20) + 1);
  EXPECT_EQ(ondrix_is_live_token_valid(token), 0);
  EXPECT_EQ(ondrix_is_live_token_valid(reused), 1);

  // Destroying the context invalidates the live tokens of its fluids.
  ondrix_destroy_context(ctx);
  EXPECT_EQ(ondrix_is_live_token_valid(reused), 0);
  // The fixture's context was destroyed above, so the member is given a live one again.
  ASSERT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK);
}

TEST_F(TokenTest, ResetRenewsTheLiveTokenAndTheGenerationWrapsPastZero) {
  OndrixFluidHandle fluid = create();
  const uint64_t before = live_token_of(fluid);
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK) << last_error();
  const uint64_t after = live_token_of(fluid);
  // A reset keeps the fluid in its slot and changes the generation alone, which is enough to make
  // copies of the earlier token invalid.
  EXPECT_EQ(after & 0xFFFFF, before & 0xFFFFF);
  EXPECT_NE(after, before);
  EXPECT_EQ(ondrix_is_live_token_valid(before), 0);
  EXPECT_EQ(ondrix_is_live_token_valid(after), 1);

  // The 44-bit generation wraps from its largest value to 1, never to 0.
  {
    RegistryLock lock(g_registry_mutex);
    // Sets the counter straight to 17592186044415, since counting up to it with resets is not
    // practical. The next renewal must then produce 1, because a token with generation 0 is
    // rejected as invalid.
    live_slot(after).generation = (1ull << 44) - 1;
  }
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK);
  const uint64_t wrapped = live_token_of(fluid);
  EXPECT_EQ(wrapped >> 20, 1u);
  EXPECT_EQ(ondrix_is_live_token_valid(wrapped), 1);
  {
    RegistryLock lock(g_registry_mutex);
    live_slot(wrapped).generation = (1ull << 44) - 1;
  }
  ondrix_destroy_flip_solver(fluid);  // invalidation wraps the same way
  RegistryLock lock(g_registry_mutex);
  EXPECT_EQ(live_slot(wrapped).generation, 1u);
  EXPECT_FALSE(live_slot(wrapped).alive);
}

TEST_F(TokenTest, AFullTableGivesNoTokenAndSaysSo) {
  // Copies of the table and its free list, taken before any change, so the process-wide state can
  // be put back at the end.
  std::vector<LiveTokenSlot> saved_slots;
  std::vector<uint32_t> saved_free;
  {
    RegistryLock lock(g_registry_mutex);
    saved_slots = live_token_slots_locked();
    saved_free = free_live_token_slots_locked();
    // Every slot in use by some (absent) fluid.
    for (uint32_t index : free_live_token_slots_locked()) live_token_slots_locked()[index].alive = true;
    free_live_token_slots_locked().clear();
    LiveTokenSlot busy;
    busy.alive = true;
    // Grows the table to 1048576 entries, the most a 20-bit index can address. The added entries
    // copy busy, while existing ones keep their values. With the free list empty as well, no slot
    // can be found.
    live_token_slots_locked().resize(1u << 20, busy);
  }
  OndrixFluidHandle fluid = create();
  // Creation still succeeds when the table is full; the fluid simply holds token 0 and the marker
  // for having no slot.
  EXPECT_EQ(record(fluid)->live_token, 0u);
  EXPECT_EQ(record(fluid)->live_token_slot, kNoLiveTokenSlot);
  uint64_t token = 99;
  // The handle itself is good, so the result is BUSY and not INVALID_HANDLE, and the 99 is
  // overwritten with 0.
  EXPECT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_ERR_BUSY);
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(last_error(), "Live-token table full (1048576 slots in use)");
  EXPECT_EQ(ondrix_is_live_token_valid(0), 0);

  // Once a slot is free again, a reset gives the fluid a token.
  OndrixFluidHandle other = create();
  {
    RegistryLock lock(g_registry_mutex);
    // The free list and the alive flag must agree, so both change under one lock. Slot 5 is the
    // single free entry, which is why the reset below has to pick it.
    free_live_token_slots_locked().push_back(5);
    live_token_slots_locked()[5].alive = false;
  }
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK);
  EXPECT_EQ(live_token_of(fluid) & 0xFFFFF, 5u);
  ondrix_destroy_flip_solver(fluid);
  // This fluid was created while the table was full and was not reset since, so its destruction
  // covers a fluid that holds no slot.
  ondrix_destroy_flip_solver(other);
  RegistryLock lock(g_registry_mutex);
  // Restored after both fluids are gone, because the saved copies date from before they existed.
  // Slots and free list go back under the same lock so that they match each other.
  live_token_slots_locked() = saved_slots;
  free_live_token_slots_locked() = saved_free;
}

TEST_F(TokenTest, ConcurrentFluidsKeepTheTableConsistent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized, so the counters need no
  // lock. They are read after the threads are joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        OndrixFluidHandle f = nullptr;
        uint64_t token = 0;
        if (ondrix_create_flip_solver(ctx, nullptr, &f) != ONDRIX_OK || ondrix_get_live_token(f, &token) != ONDRIX_OK ||
            ondrix_is_live_token_valid(token) != 1) {
          ++failures[t];
        }
        ondrix_destroy_flip_solver(f);
        // Another thread may already have taken the freed slot, but under a higher generation, so
        // this token must be invalid either way.
        if (ondrix_is_live_token_valid(token) != 0) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;

  RegistryLock lock(g_registry_mutex);
  std::vector<uint32_t> free_slots = free_live_token_slots_locked();
  std::sort(free_slots.begin(), free_slots.end());
  // After sorting, equal indices sit side by side: 2, 3, 3 would be reported. A slot listed twice
  // could be handed to two fluids at once.
  EXPECT_TRUE(std::adjacent_find(free_slots.begin(), free_slots.end()) == free_slots.end());
  for (uint32_t index : free_slots) {
    // ASSERT stops the test here, because the lines below would otherwise index outside the table.
    ASSERT_LT(index, live_token_slots_locked().size());
    EXPECT_FALSE(live_token_slots_locked()[index].alive);
    EXPECT_NE(live_token_slots_locked()[index].generation, 0u);
  }
}

}  // namespace
