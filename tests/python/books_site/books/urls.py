from django.urls import path

from .views import book_list

urlpatterns = [path("books/", book_list)]
