// Backing large OpenCV matrices with transparent huge pages.
//
// Page cleanup allocates several full-photo buffers (12 megapixels, 12-48 MB
// each) per call. With 4 KiB pages every fresh buffer costs thousands of page
// faults, which on virtual machines dominates the processing time; with 2 MiB
// pages it costs a few dozen. Buffers are still returned to the system when
// freed, so memory use is unchanged.
#pragma once

namespace velqor::imaging {

// Makes the huge-page allocator OpenCV's default (once per process; later
// calls do nothing). Matrices allocated before keep their own allocator.
void use_large_page_allocator();

}  // namespace velqor::imaging
