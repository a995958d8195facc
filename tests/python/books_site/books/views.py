from django.http import HttpResponse

from .models import Book


def shelf_line(book: Book) -> str:
    return str(book)


def book_list(request):
    lines = [shelf_line(book) for book in Book.objects.order_by("year")]
    return HttpResponse("\n".join(lines), content_type="text/plain")
