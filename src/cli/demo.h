// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef VESK_PGP_DEMO_H
#define VESK_PGP_DEMO_H

class Session;

// The newcomer's tour: a throwaway GnuPG home with three people's keys, then every kind of
// operation through the plug-in, each step shown with its result, and a summary. Returns 0 only
// when every step did what it should.
int runDemoTour(Session &session);

#endif
