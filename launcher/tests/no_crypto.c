/* Stands in for libcrypto.so.3 without any of its functions: the launcher
   must report the library as missing rather than abort. */
int vorn_no_crypto_here(void) { return 0; }
