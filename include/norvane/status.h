/* Status codes shared by every Norvane function that returns an int. */
#ifndef NORVANE_STATUS_H
#define NORVANE_STATUS_H

/* Success. */
#define NORVANE_STATUS_OK 0
/* Success with warnings (some faces failed to mesh, intersections or invalid
 * quadratic elements remain). */
#define NORVANE_STATUS_WARNING 1
/* Failure: bad argument, refused value or wrong state. */
#define NORVANE_STATUS_ERROR (-1)
/* Out of memory. */
#define NORVANE_STATUS_NOMEM (-5)

#endif
