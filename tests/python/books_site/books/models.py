from django.db import models


class Book(models.Model):
    title = models.CharField(max_length=100)
    year = models.IntegerField()

    class Meta:
        app_label = "books"

    def __str__(self) -> str:
        return f"{self.title} ({self.year})"
