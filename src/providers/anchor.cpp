// Library anchor; the subsystem's code lives beside it.
