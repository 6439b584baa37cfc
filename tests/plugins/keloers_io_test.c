/*
 * Nothing of its own: the shared object is the keloers_io target, linked
 * whole, so that tests can load the I/O plugin without the policy plugin.
 */
typedef int keloers_io_test_translation_unit;
