// Code a guest maps in the integrity tests.
extern "C" {
__attribute__((visibility("default"))) int kalvento_guest_library = 1;
}
