// mariadbd.exe as MariaDB builds it: a small executable that runs the server in server.dll.
extern "C" __declspec(dllimport) int server_main(int argc, char **argv);

int main(int argc, char **argv) { return server_main(argc, argv); }
