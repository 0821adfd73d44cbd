/* Symbol visibility of the Norvane libraries. */
#ifndef NORVANE_EXPORT_H
#define NORVANE_EXPORT_H

#if defined(_WIN32)
#  if defined(NORVANE_CORE_BUILD)
#    define NORVANE_CORE_API __declspec(dllexport)
#  else
#    define NORVANE_CORE_API __declspec(dllimport)
#  endif
#  if defined(NORVANE_TARNEL_BUILD)
/* Decided separately from the core macro, so a build defining only this one exports these symbols
   while importing the core's. */
#    define NORVANE_TARNEL_API __declspec(dllexport)
#  else
#    define NORVANE_TARNEL_API __declspec(dllimport)
#  endif
#else
/* Keeps marked symbols exported even when compiled with -fvisibility=hidden. */
#  define NORVANE_CORE_API __attribute__((visibility("default")))
#  define NORVANE_TARNEL_API __attribute__((visibility("default")))
#endif

#endif
