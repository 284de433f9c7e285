// Entry of the root service: the service library does the work.
extern "C" int QuillGateServiceMain(int argc, char** argv);

int main(int argc, char** argv) { return QuillGateServiceMain(argc, argv); }
