// Placeholder until the helper process exists.
int main()
{
    return 1;
}
