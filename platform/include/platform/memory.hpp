#pragma once
// Hints to the memory allocator. Each does what the platform's allocator offers and nothing where it
// offers nothing; none changes what a program computes.
namespace platform::memory {

// Hands the free memory the allocator keeps back to the system (say, once a burst of work is over).
void release_free();

// Caps the number of separate heaps ("arenas") the allocator spreads threads over, so a burst of
// threads shares a few instead of each keeping one. Call it early, before threads start.
void limit_arenas(int count);

}  // namespace platform::memory
