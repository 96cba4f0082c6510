/* The smallest connector there is, linked statically: its start is all process creation. */
int main(void) {
  return 0;
}
