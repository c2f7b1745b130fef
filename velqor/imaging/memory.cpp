/*
 * Gives OpenCV an allocator that serves buffers of at least 4 MiB from anonymous mappings aligned
 * to 2 MiB and marked for huge pages, and smaller ones from cv::fastMalloc. deallocate picks the
 * matching release from the recorded size. use_large_page_allocator installs it for the whole
 * process once.
 */
#include "velqor/imaging/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>

namespace velqor::imaging {
namespace {

constexpr size_t kHuge = size_t{2} << 20;
constexpr size_t kLarge = size_t{4} << 20;  // smaller buffers use the ordinary heap

// Rounds up to a whole 2 MiB; 5 MiB becomes 6 MiB.
size_t rounded(size_t n) { return (n + kHuge - 1) / kHuge * kHuge; }

void* map_large(size_t size) {
  size_t len = rounded(size);
  // Maps an extra 2 MiB so that an aligned start always lies inside the mapping; the unaligned
  // head and tail are unmapped below.
  void* raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  // Keep the 2 MiB aligned part only, so every page can be a huge page.
  auto base = reinterpret_cast<uintptr_t>(raw);
  uintptr_t start = (base + kHuge - 1) / kHuge * kHuge;
  if (start > base) munmap(raw, start - base);
  size_t tail = base + len + kHuge - (start + len);
  if (tail) munmap(reinterpret_cast<void*>(start + len), tail);
  madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);  // advice only: failure is harmless
  return reinterpret_cast<void*>(start);
}

// Same bookkeeping as OpenCV's standard allocator; only the memory differs.
class LargePageAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    // Fills in the steps from the innermost dimension outwards. For a 3000 x 4000 CV_8UC3 matrix,
    // step[1] = 3, step[0] = 12000 and the total is 36,000,000 bytes, which goes to map_large.
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    auto* data = static_cast<uchar*>(data0 ? data0 : total >= kLarge ? map_large(total) : cv::fastMalloc(total));
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = data;
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  // There is no device copy, so nothing needs doing.
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      // Uses the same size threshold as allocate, so the mapping is unmapped with the length it
      // was created with.
      if (u->size >= kLarge)
        munmap(u->origdata, rounded(u->size));
      else
        cv::fastFree(u->origdata);
      u->origdata = nullptr;
    }
    delete u;
  }
};

}  // namespace

void use_large_page_allocator() {
  // call_once keeps concurrent first calls from installing the allocator twice.
  static std::once_flag once;
  std::call_once(once, [] {
    static LargePageAllocator allocator;  // lives as long as any matrix it made
    cv::Mat::setDefaultAllocator(&allocator);
  });
}

}  // namespace velqor::imaging
