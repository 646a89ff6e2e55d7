// A helper that ends before it is ready, as one whose libraries are missing would.
int main()
{
    return 1;
}
