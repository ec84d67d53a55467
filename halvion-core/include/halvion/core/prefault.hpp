#pragma once
// Large answers (an inventory of hundreds of thousands of records, a trace's spans) are built
// into storage reserved up front. Written into, that storage faults in a page at a time, and on
// a virtual machine each fault is a trip to the hypervisor: the faults can cost more than the
// building. These map the pages in with one call instead.
//
//   std::vector<Resource> out;
//   out.reserve(total);
//   prefault_reserved(out);  // then fill it

#include <cstddef>
#include <vector>

namespace halvion::core {

// Makes the pages wholly inside [data, data + bytes) present and writable. Best effort: below a
// few pages, or where the kernel has no such call (Linux before 5.14), nothing is done and the
// pages fault in as they are written.
void prefault_for_writing(void* data, std::size_t bytes);

// The same for the room a vector has reserved beyond its elements.
template <class T>
void prefault_reserved(std::vector<T>& v) {
  prefault_for_writing(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

}  // namespace halvion::core
