// Handing memory back to the system a page at a time.
#pragma once

#include <cstdint>

// Hands back to the system the whole pages of [base + *released, base + end), once they
// make at least step bytes (each call costs more than the pages it frees); *released
// moves to where they end. They read as zeros afterwards.
void release_pages(const uint8_t *base, uint64_t *released, uint64_t end, uint64_t step);
